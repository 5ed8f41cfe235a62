
    SELECT ST_AsMVT(mvt_data, 'cadzones', 4096, 'mvt_geom') AS mvt
    FROM (
        SELECT "id", "name", "district_id",
            "id" AS feature_id,
            ST_AsMVTGeom(
                "geometry",
                ST_MakeEnvelope(:min_x, :min_y, :max_x, :max_y, 3857),
                4096,
                32,
                true
            ) AS mvt_geom
        FROM "GIS"."CadZones"
        WHERE "geometry" && ST_MakeEnvelope(:min_x, :min_y, :max_x, :max_y, 3857)
            AND ST_Intersects("geometry", ST_MakeEnvelope(:min_x, :min_y, :max_x, :max_y, 3857))
        ORDER BY ST_Area("geometry") DESC, ((("id"::bigint & 4294967295) * 1640531527) & 4294967295), "id"
        LIMIT :max_features
    ) AS mvt_data
    WHERE mvt_data.mvt_geom IS NOT NULL
    