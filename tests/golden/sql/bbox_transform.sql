
            SELECT 
                ST_XMin(bbox_3857) as min_x, ST_YMin(bbox_3857) as min_y,
                ST_XMax(bbox_3857) as max_x, ST_YMax(bbox_3857) as max_y
            FROM (
                SELECT ST_Transform(
                    ST_MakeEnvelope(:x1, :y1, :x2, :y2, :input_srid), 3857
                ) as bbox_3857
            ) as sub
        